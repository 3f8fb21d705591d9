// Stand-in for Quenfold.UpdateHelper.exe, the launcher bootstrap's critical updater. The
// Setup host only installs, pins and checks this image; started, it ends at once.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
