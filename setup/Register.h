/* Registration of controller addresses in the settings file, shared by the address
 * entry and the address addition dialogs. */
#ifndef KO_SETUP_REGISTER_H
#define KO_SETUP_REGISTER_H

#include <stddef.h>

/* Checks address A and address B as typed (either may be empty, not both), refuses an
 * address already in the settings file of pcDirPath under either key, and appends
 * "IPADD_A=<A>" and "IPADD_B=<B>" lines to it. Returns 0 when the lines were written,
 * or 1 with the message to show in pcMess (uiMessSize bytes). */
int iRegisterAddresses(const char *pcDirPath, const char *pcIPAddress1, const char *pcIPAddress2,
                       char *pcMess, size_t uiMessSize);

class QLineEdit;

/* Register as the two address dialogs do it: takes the texts of the two line edits
 * (bounded to the work buffers), registers them, and clears both edits. On a refusal it
 * shows the message, leaves the edits as typed and returns 1; 0 on success. */
int iRegisterFromEdits(QLineEdit *pIPA_Edit, QLineEdit *pIPB_Edit);

#endif
