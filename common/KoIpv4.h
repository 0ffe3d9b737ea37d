/* The one reading of a controller's address text, shared by the daemon that dials it
 * and the setup program that accepts it, so that both agree on every text. */
#ifndef KO_COMMON_KOIPV4_H
#define KO_COMMON_KOIPV4_H

#include <stdint.h>

/* Converts dotted-decimal IPv4 text: exactly four decimal numbers 0..255 joined by
 * single dots, nothing before or after. Leading zeros are decimal, never octal
 * ("127.000.000.002" is 127.0.0.2). Returns 0 with the address in network order in
 * *puiAddr (when not NULL), 1 when the text is not such an address. */
int iParseIpv4(const char *pcText, uint32_t *puiAddr);

#endif
