// Runs one procedure of the setup program as its dialog does, without a window, in the
// installation directory, with the payload beside it; the step of the given row has its
// work replaced by a command that fails (none: -1), so that every failure of every
// procedure is one row away. Prints the status and the message the dialog would show:
//   setup_steps_probe <procedure> <payload dir> <row>   ->   "<status>\n<message>"
// Procedures: install-copy, install-finish, uninstall, restart-view, restart-add.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "KoContract.h"
#include "KoStr.h"
#include "SetupCmd.h"
#include "SetupSteps.h"
#include "main.h"

namespace {

int FailingCommand(char* cmd, size_t size) {
  return iFmtCut(snprintf(cmd, size, "%s", "exit 3"), size);
}

const SetupProc* ByName(const std::string& name) {
  if (name == "install-copy") return &gstInstallCopy;
  if (name == "install-finish") return &gstInstallFinish;
  if (name == "uninstall") return &gstUninstall;
  if (name == "restart-view") return &gstRestartView;
  if (name == "restart-add") return &gstRestartAdd;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const SetupProc* real = ByName(argv[1]);
  if (real == nullptr ||
      iFmtCut(snprintf(gcModulePath, sizeof gcModulePath, "%s", argv[2]), sizeof gcModulePath) ||
      iFmtCut(snprintf(gcDirPath, sizeof gcDirPath, "%s", KO_INSTALL_DIR), sizeof gcDirPath))
    return 2;
  giOSVer = 1;
  std::vector<SetupStep> steps(real->pstSteps, real->pstSteps + real->uiSteps);
  const long row = strtol(argv[3], nullptr, 10);
  if (row >= static_cast<long>(steps.size())) return 2;
  if (row >= 0) steps[row].pfCmd = FailingCommand;
  SetupProc proc = *real;
  proc.pstSteps = steps.data();
  char mess[SETUP_MESS_SIZE];
  SetupUndo undo = nullptr;
  const int status = iRunProc(&proc, mess, sizeof mess, &undo);
  if (undo != nullptr) undo();
  FILE* out = fopen(argv[4], "w");
  if (out == nullptr) return 2;
  fprintf(out, "%d\n%s", status, mess);
  return fclose(out) == 0 ? 0 : 2;
}
