/* libtarven: mark for the functions the shared object exports. */
#ifndef TARVEN_EXPORT_H
#define TARVEN_EXPORT_H

/* The library is built with hidden visibility; only functions declared
 * with this mark (and listed in the linker version script) are exported. */
#define TARVEN_API __attribute__ ((visibility ("default"))) extern

#endif /* TARVEN_EXPORT_H */
