// The finer stage of installation provisioning, kept per thread. It starts as
// "provision-files" and keeps the last step that named itself; the failure report shows it
// in place of the entry's stage "provision-files".
#pragma once

extern thread_local const wchar_t* provisioningStage;
