// Service handles of the service control manager. A service object answers DeleteService.
#pragma once
#include "internal/handles.h"

namespace standin {
struct ServiceObject : Object {
  ObjectKind kind() const override { return ObjectKind::Service; }
  // Marks the service for deletion; answers a Win32 code.
  virtual DWORD remove() = 0;
};
}  // namespace standin
