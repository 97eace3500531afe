/* Log records of any level, with any fields, keys and lengths, through the
 * writer that log_init installs; and the session records with any texts.
 *
 * The writer's lines are caught with GLib's print handlers: each record
 * must give exactly one line, on the stream its level calls for, holding
 * the marker and the last MESSAGE field (up to its length or its first
 * NUL, whichever comes first). ASan sees any read past a field that has a
 * length and no terminating NUL. */
#include "tarven-log.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz-check.h"

extern "C" void fuzz_log_record (guint level, const GLogField *fields, gsize n_fields);

namespace {

std::string out, err;

void
catch_out (const gchar *text)
{
  out += text;
}

void
catch_err (const gchar *text)
{
  err += text;
}

struct Field
{
  const gchar *key;
  std::unique_ptr<char[]> value;
  gssize length;
  std::string text; /* what the writer should print of it */
};

const gchar *const KEYS[] = { "MESSAGE", "PRIORITY", "GLIB_DOMAIN", "CODE_FILE", NULL };

/* A field whose value, when it has a length, is a heap block of exactly
 * that many bytes: no NUL after it. */
Field
make_field (FuzzedDataProvider &input, std::vector<std::string> &keys)
{
  Field field;
  size_t choice = input.ConsumeIntegralInRange<size_t> (0, G_N_ELEMENTS (KEYS));
  if (choice < G_N_ELEMENTS (KEYS))
    field.key = KEYS[choice];
  else
    {
      keys.push_back (input.ConsumeRandomLengthString (16));
      field.key = keys.back ().c_str ();
    }
  std::string bytes = input.ConsumeRandomLengthString (256);
  bool terminated = input.ConsumeBool ();
  field.value.reset (new char[bytes.size () + (terminated ? 1 : 0)]);
  memcpy (field.value.get (), bytes.data (), bytes.size ());
  if (terminated)
    {
      field.value[bytes.size ()] = '\0';
      field.length = input.ConsumeBool () ? -1 : (gssize) bytes.size ();
    }
  else
    field.length = input.ConsumeIntegralInRange<gssize> (0, (gssize) bytes.size ());
  size_t end = field.length < 0 ? bytes.size () : (size_t) field.length;
  field.text = std::string (bytes.data (), strnlen (bytes.data (), end));
  return field;
}

/* GLib ends the process after a record with any of these bits: such
 * records cannot be run in a loop. */
guint
make_level (FuzzedDataProvider &input)
{
  return input.ConsumeIntegral<guint> () & ~(guint) (G_LOG_FATAL_MASK | G_LOG_FLAG_FATAL);
}

void
check_record (FuzzedDataProvider &input)
{
  guint level = make_level (input);
  std::vector<std::string> keys;
  keys.reserve (8);
  std::vector<Field> fields;
  size_t n_fields = input.ConsumeIntegralInRange<size_t> (1, 8);
  for (size_t i = 0; i < n_fields; i++)
    fields.push_back (make_field (input, keys));

  std::vector<GLogField> array;
  std::string message;
  for (const Field &field : fields)
    {
      array.push_back ({ field.key, field.value.get (), field.length });
      if (g_strcmp0 (field.key, "MESSAGE") == 0)
        message = field.text;
    }

  out.clear ();
  err.clear ();
  fuzz_log_record (level, array.data (), array.size ());

  const char *marker = (level & G_LOG_LEVEL_CRITICAL) ? "<3>"
                       : (level & G_LOG_LEVEL_WARNING) ? "<4>"
                       : (level & G_LOG_LEVEL_DEBUG)   ? "<7>"
                                                       : "<6>";
  bool to_err = (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
  std::string line = marker + message + "\n";
  FUZZ_CHECK ((to_err ? err : out) == line);
  FUZZ_CHECK ((to_err ? out : err).empty ());
}

/* The session records: no check beyond the sanitizers, whose texts may
 * hold '%' and any bytes. */
void
session_records (FuzzedDataProvider &input)
{
  std::string protocol = input.ConsumeRandomLengthString (32);
  std::string text = input.ConsumeRandomLengthString (64);
  std::string address = input.ConsumeRandomLengthString (48);
  gint port = input.ConsumeIntegral<gint> ();
  log_access (protocol.c_str (), text.c_str (), input.ConsumeBool (), address.c_str (), port);
  log_audit_access (input.ConsumeIntegral<guint> (), protocol.c_str (), input.ConsumeBool (),
                    address.c_str (), port, text.c_str (), address.c_str (),
                    input.ConsumeBool (), input.ConsumeBool ());
  log_audit_active_streams (input.ConsumeIntegral<guint> ());
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_setenv ("ZQ_AUDIT_LOG_FILE", "/dev/null", TRUE);
  g_set_print_handler (catch_out);
  g_set_printerr_handler (catch_err);
  log_init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider input (data, size);
  if (input.ConsumeBool ())
    session_records (input);
  while (input.remaining_bytes () > 0)
    check_record (input);
  return 0;
}
