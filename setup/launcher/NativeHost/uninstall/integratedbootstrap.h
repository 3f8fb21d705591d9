// The elevated uninstall bootstrap: after the player's Yes it stages an exact signed copy of its
// own image in a fresh private folder under Program Files, starts that copy as the uninstall
// controller and leaves once the controller has acknowledged it, so that the image it runs from
// (the installed maintenance anchor) is free when the purge removes it. It never deletes.
#pragma once

#include <windows.h>

#include <string>

#include "launcher/NativeHost/uninstall/controller_ack_creation.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldIntegratedPurge {

// The `--uninstall-elevated` road. Returns after a declined prompt or a completed hand-off.
void stage();

// Starts the staged controller (no inherited handles, its own folder as current directory).
QuenfoldLauncher::Handle launch(const std::wstring& image, const std::wstring& arguments);

// One look at <staging>\bootstrap.ack: false while the controller still holds it for writing;
// true when it names this process; a failure otherwise.
bool readAck(const std::wstring& staging);

// What follows the player's Yes, for the signed image `image` this process runs from: the
// staging folder, the verified copy, the controller and its acknowledgement.
void handOff(const std::wstring& image);

// Polls for the controller's acknowledgement every 25 ms for at most 20 s, while the controller
// runs.
void awaitAck(const std::wstring& staging, HANDLE controller);

}  // namespace QuenfoldIntegratedPurge
