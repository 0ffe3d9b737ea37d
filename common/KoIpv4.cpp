/* Reading a controller's address text. */
#include "KoIpv4.h"

#include <arpa/inet.h>
#include <stddef.h>

int iParseIpv4(const char *pcText, uint32_t *puiAddr)
{
    uint32_t uiAddr = 0;
    const char *pcPos = pcText;
    for (int iPart = 0; iPart < 4; iPart++) {
        // Each part after the first must begin with exactly one dot, which is consumed here.
        if (iPart > 0 && *pcPos++ != '.')
            return 1;
        unsigned uiOctet = 0;
        int iDigits = 0;
        while (*pcPos >= '0' && *pcPos <= '9') {
            uiOctet = uiOctet * 10 + (unsigned)(*pcPos++ - '0');
            // Checked per digit, so a long run such as "1000" stops at once. Leading zeros keep
            // the value 0 and are accepted.
            if (uiOctet > 255)
                return 1;
            iDigits++;
        }
        if (iDigits == 0)
            return 1;
        uiAddr = (uiAddr << 8) | uiOctet;
    }
    if (*pcPos != '\0')
        return 1;
    if (puiAddr != NULL)
        *puiAddr = htonl(uiAddr);
    return 0;
}
