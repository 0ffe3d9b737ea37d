/* Registration of controller addresses in the settings file. */
#include "Register.h"

#include <stdio.h>
#include <string.h>

#include "KoPath.h"
#include "KoStr.h"
#include "SetupCmd.h"
#include "main.h"

#include <QLineEdit>

#define KEY_SIDE_A "IPADD_A"
#define KEY_SIDE_B "IPADD_B"

#define MESS_A_INVALID "コントローラAのIPアドレスが不正です。\n入力値を確認してください。"
#define MESS_B_INVALID "コントローラBのIPアドレスが不正です。\n入力値を確認してください。"
#define MESS_NO_ADDRESS "IPアドレスが入力されていません。\n入力値を確認してください。"
#define MESS_SAME "コントローラAとコントローラBのIPアドレスが一致しています。\n入力値を確認してください。"
#define MESS_OPEN_FAILED "%sファイルのオープンに失敗しました。"
#define MESS_A_DUPLICATE "コントローラAのIPアドレスが重複しています。\n入力値を確認してください。"
#define MESS_B_DUPLICATE "コントローラBのIPアドレスが重複しています。\n入力値を確認してください。"
#define MESS_WRITE_FAILED "%sファイルの書き込みに失敗しました。"

/* 1 when "IPADD_A=<address>" or "IPADD_B=<address>" occurs in the piece of a line. The
 * search is a plain substring search, so 192.168.1.1 is found in IPADD_A=192.168.1.10
 * and in a commented-out line too: an address is never registered twice. */
static int iAddressInPiece(const char *pcPiece, const char *pcAddress)
{
    static const char *const apcKey[] = {KEY_SIDE_A, KEY_SIDE_B};
    for (size_t i = 0; i < sizeof apcKey / sizeof apcKey[0]; i++) {
        char cIPDup[SETUP_PATH_SIZE] = {0};
        if (iFmtCut(snprintf(cIPDup, sizeof cIPDup, "%s=%s", apcKey[i], pcAddress), sizeof cIPDup))
            continue;
        if (strstr(pcPiece, cIPDup) != NULL)
            return 1;
    }
    return 0;
}

/* Reads the file from its start in pieces of at most 255 bytes. Returns 1 or 2 for the
 * controller (A or B) whose address the earliest piece holds, A first within a piece;
 * 0 when there is none; -1 when the file cannot be read. */
static int iFindDuplicate(FILE *fpIni, const char *pcA, const char *pcB)
{
    char cWork[SETUP_PATH_SIZE];
    rewind(fpIni);
    memset(cWork, 0, sizeof cWork);
    while (fgets(cWork, sizeof cWork, fpIni) != NULL) {
        if (pcA[0] != '\0' && iAddressInPiece(cWork, pcA))
            return 1;
        if (pcB[0] != '\0' && iAddressInPiece(cWork, pcB))
            return 2;
        memset(cWork, 0, sizeof cWork);
    }
    return ferror(fpIni) ? -1 : 0;
}

/* 1 when the file is empty or its last byte is a line feed, so that new keys can follow
 * at once; 0 when the last line lacks its line feed; -1 when the file cannot be read. */
static int iEndsWithLineFeed(FILE *fpIni)
{
    char cWork[SETUP_PATH_SIZE];
    int iLastLf = 1;
    rewind(fpIni);
    while (fgets(cWork, sizeof cWork, fpIni) != NULL) {
        size_t uiLen = strlen(cWork);
        iLastLf = uiLen > 0 && cWork[uiLen - 1] == '\n';
    }
    return ferror(fpIni) ? -1 : iLastLf;
}

static int iAppendAddresses(FILE *fpIni, int iNeedLf, const char *pcA, const char *pcB)
{
    /* A stream opened for update must be positioned between reading and writing. */
    int iFail = fseek(fpIni, 0, SEEK_END) != 0;
    if (!iFail && iNeedLf)
        iFail = fputc('\n', fpIni) == EOF;
    if (!iFail && pcA[0] != '\0')
        iFail = fprintf(fpIni, "%s=%s\n", KEY_SIDE_A, pcA) < 0;
    if (!iFail && pcB[0] != '\0')
        iFail = fprintf(fpIni, "%s=%s\n", KEY_SIDE_B, pcB) < 0;
    if (fflush(fpIni) != 0)
        iFail = 1;
    return iFail;
}

int iRegisterAddresses(const char *pcDirPath, const char *pcIPAddress1, const char *pcIPAddress2,
                       char *pcMess, size_t uiMessSize)
{
    /* An empty field means that controller is not being registered. */
    if (pcIPAddress1[0] != '\0' && iIPAddressCheck(pcIPAddress1) != 1) {
        vFmtMess(pcMess, uiMessSize, "%s", MESS_A_INVALID);
        return 1;
    }
    if (pcIPAddress2[0] != '\0' && iIPAddressCheck(pcIPAddress2) != 1) {
        vFmtMess(pcMess, uiMessSize, "%s", MESS_B_INVALID);
        return 1;
    }
    if (pcIPAddress1[0] == '\0' && pcIPAddress2[0] == '\0') {
        vFmtMess(pcMess, uiMessSize, "%s", MESS_NO_ADDRESS);
        return 1;
    }
    if (strcmp(pcIPAddress1, pcIPAddress2) == 0) {
        vFmtMess(pcMess, uiMessSize, "%s", MESS_SAME);
        return 1;
    }

    char cIniFileName[SETUP_CMD_SIZE];
    int iCut = iPathJoin(cIniFileName, sizeof cIniFileName, pcDirPath, KO_INI_NAME);
    /* "a+": read from the start, every write goes to the end, created when missing. */
    FILE *fpIni = iCut ? NULL : fopen(cIniFileName, "a+");
    if (fpIni == NULL) {
        vFmtMess(pcMess, uiMessSize, MESS_OPEN_FAILED, cIniFileName);
        return 1;
    }

    int iDup = iFindDuplicate(fpIni, pcIPAddress1, pcIPAddress2);
    if (iDup != 0) {
        fclose(fpIni);
        if (iDup < 0)
            vFmtMess(pcMess, uiMessSize, MESS_OPEN_FAILED, cIniFileName);
        else
            vFmtMess(pcMess, uiMessSize, "%s", iDup == 1 ? MESS_A_DUPLICATE : MESS_B_DUPLICATE);
        return 1;
    }

    int iLastLf = iEndsWithLineFeed(fpIni);
    int iFail = iLastLf < 0 || iAppendAddresses(fpIni, iLastLf == 0, pcIPAddress1, pcIPAddress2);
    /* A registration that did not reach the disk must not be taken for one that did. */
    if (fclose(fpIni) != 0 || iFail) {
        vFmtMess(pcMess, uiMessSize, MESS_WRITE_FAILED, cIniFileName);
        return 1;
    }
    return 0;
}

int iRegisterFromEdits(QLineEdit *pIPA_Edit, QLineEdit *pIPB_Edit)
{
    char cIPAddress1[SETUP_PATH_SIZE];
    char cIPAddress2[SETUP_PATH_SIZE];
    char cMess[SETUP_MESS_SIZE];

    vQStringToChar(pIPA_Edit->text(), cIPAddress1, sizeof cIPAddress1);
    vQStringToChar(pIPB_Edit->text(), cIPAddress2, sizeof cIPAddress2);
    if (iRegisterAddresses(gcDirPath, cIPAddress1, cIPAddress2, cMess, sizeof cMess) != 0) {
        vMessageBox(cMess, MESS_CRITICAL);
        return 1;
    }
    pIPA_Edit->setText(QString());
    pIPB_Edit->setText(QString());
    return 0;
}
