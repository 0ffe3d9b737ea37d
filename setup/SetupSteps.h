/* The setup program's procedures as tables of steps, and the one loop that runs them:
 * the copies of an installation, its completion, the uninstallation and the restart
 * of the daemon. No window is needed; the dialogs show what the loop returns. */
#ifndef KO_SETUP_SETUPSTEPS_H
#define KO_SETUP_SETUPSTEPS_H

#include <stddef.h>

/* What a procedure ended with. */
#define SETUP_DONE 0
#define SETUP_FAILED 1

/* iFail of a step whose failure is no failure of the procedure. */
#define SETUP_STEP_QUIET (-1)

/* Undoes what a procedure did before the step that failed. */
typedef void (*SetupUndo)(void);

/* One step: a command line, or an action that is no command. A failed step ends the
 * procedure with its failure text and its undo. */
typedef struct {
    /* Builds the command line (as the builders of SetupCmd.h); NULL: pfAct is run. */
    int (*pfCmd)(char *pcCmd, size_t uiSize);
    /* The step itself when it runs no command line: 0 when done, otherwise failed with
     * errno set to the cause (0 when there is none). */
    int (*pfAct)(void);
    /* Index of the failure text in the procedure's texts, or SETUP_STEP_QUIET. */
    int iFail;
    /* Undoes what the steps before this one did; NULL when nothing is to be undone. */
    SetupUndo pfUndo;
} SetupStep;

/* A message: a format and the program name it shows. With a name, the format takes
 * the name and the errno of the failed step ("%s...(errno=%d)"); without one, only
 * the errno. A text that shows no errno ignores it. */
typedef struct {
    const char *pcFmt;
    const char *pcName;
} SetupText;

typedef struct {
    const SetupStep *pstSteps;
    size_t uiSteps;
    const SetupText *pstFail; /* the texts the steps' iFail index */
    SetupText stDone;         /* the report of success; pcFmt NULL when there is none */
} SetupProc;

/* Copies the platform's programs, the init script and the autostart entry into place. */
extern const SetupProc gstInstallCopy;
/* Registers and starts the daemon, starts the tool and waits for its start-up flag. */
extern const SetupProc gstInstallFinish;
/* Stops and unregisters the daemon, stops the tool and removes every installed file. */
extern const SetupProc gstUninstall;
/* Restarts the daemon and starts a fresh tool: the remaining-days check of the main
 * dialog and the restart of the address addition dialog, told apart by their texts. */
extern const SetupProc gstRestartView;
extern const SetupProc gstRestartAdd;

/* Runs the steps in order until one fails. Returns SETUP_DONE with the report of
 * success in pcMess (empty when there is none), or SETUP_FAILED with the failed step's
 * text in pcMess (uiMessSize bytes) and its undo in *ppfUndo (NULL when none). The undo
 * is the caller's to run once the operator has seen the message: the failure is
 * reported while everything that ran still runs. */
int iRunProc(const SetupProc *pstProc, char *pcMess, size_t uiMessSize, SetupUndo *ppfUndo);

#endif
