// The path of the host's own executable, which the entry pins and hands on as the host path.
#pragma once

#include <string>

// The full path GetModuleFileNameW gives for the process image; a failed or cut answer
// throws QuenfoldLauncher::ReleasePredicateFailure.
std::wstring imagePath();
