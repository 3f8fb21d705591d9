// Stand-in for the launcher's entry point, Quenfold.Launcher.exe, as the installation's
// launcher bootstrap carries it. The Setup host only installs, pins and checks this image;
// started, it has nothing to launch and ends at once.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
