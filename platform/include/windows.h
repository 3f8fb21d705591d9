// The stand-in's windows.h: our own declarations of the Win32 calls the product makes,
// one family header each under standin/.
#pragma once
#include "standin/types.h"
#include "standin/errors.h"
#include "standin/access.h"
#include "standin/process.h"
#include "standin/strings.h"
#include "standin/user.h"
#include "standin/holders.h"
#include "standin/eventlog.h"
#include "standin/clock.h"
#include "standin/waits.h"
#include "standin/resources.h"
#include "standin/security.h"
#include "standin/trust.h"
#include "standin/overlapped.h"
#include "standin/pipes.h"
#include "standin/files.h"
