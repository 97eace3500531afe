"""Load and fault run of the stream handler behind lighttpd.

Drives many streaming sessions at once through a lighttpd of its own on
127.0.0.1 while it injects faults (clients that leave or stall, handlers
sent SIGTERM or SIGKILL, the audio file churned, a graceful restart of
lighttpd, a storm of bad requests), then checks every record the handlers
left and prints the run's figures. Exit status 0 when every check holds.

scripts/load prepares the machine and runs this through scripts/load.py;
`scripts/load --help` lists the options.

The modules, each importing only those above it (no cycle):
  options      the options; imports none of the others
  watch        the logs as they grow and lighttpd's handler processes; none
  http_client  digest credentials, requests, responses, the WebM clock; none
  sessions     the sessions, their clients and outcome(); http_client
  faults       the audio file's churn, the bad requests, lighttpd's
               restart; http_client, sessions
  checks       the checks of the records; http_client, sessions, watch
  figures      the table of figures; none
  main         the run from start to end; all of the above
"""
