// The setup program's windows as an operator's hands find them: its three dialogs by
// their fixed sizes, and the centres of their buttons and fields. Shared by every road.
#ifndef KO_TESTS_ROAD_SETUP_WINDOWS_H
#define KO_TESTS_ROAD_SETUP_WINDOWS_H

#include "desktop.h"

namespace setup_windows {

struct Dialog {
  int width, height;
};
constexpr Dialog kMainDialog = {612, 154};
constexpr Dialog kAddressDialog = {566, 219};
constexpr Dialog kAddDialog = {565, 218};

// Any window with a width and a height: the desktop's own, or one seen in a container.
template <class W>
bool IsDialog(const W& w, const Dialog& d) {
  return w.width == d.width && w.height == d.height;
}
// Any other window of the setup program is one of its message boxes.
inline bool IsMessageBox(const road::Window& w) {
  return !IsDialog(w, kMainDialog) && !IsDialog(w, kAddressDialog) && !IsDialog(w, kAddDialog);
}

// Centres of the buttons and fields, relative to their dialog. The two address dialogs
// share one layout; the addition dialog has its restart button where the other has
// its install button.
struct Point {
  int x, y;
};
constexpr Point kInstallButton = {65, 125};
constexpr Point kUninstallButton = {185, 125};
constexpr Point kAddIpButton = {305, 125};
constexpr Point kCheckDaysButton = {425, 125};
constexpr Point kCancelButton = {545, 125};
constexpr Point kEditA = {385, 110};
constexpr Point kEditB = {385, 140};
constexpr Point kRegisterButton = {250, 185};
constexpr Point kInstallOrRestartButton = {370, 185};
constexpr Point kDialogCancelButton = {490, 185};
// A message box's text begins right of its icon.
constexpr Point kBoxText = {100, 18};

// How long the real daemon takes at most to poll two or three answering controllers
// (about four seconds each), with the tool's three-second passes and the 5-second
// settle of the setup program, on a loaded machine.
constexpr double kRoadSeconds = 120;

}  // namespace setup_windows

#endif
