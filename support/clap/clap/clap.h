#pragma once

// Our declarations of the CLAP 1.2.6 plug-in ABI: the subset that Pentamor
// and its hosts use. Every structure's size and field offsets are checked
// against the published ABI with static_asserts.

#include "version.h"
#include "host.h"
#include "events.h"
#include "process.h"
#include "stream.h"
#include "plugin.h"
#include "entry.h"

#include "ext/audio-ports.h"
#include "ext/note-ports.h"
#include "ext/latency.h"
#include "ext/state.h"
#include "ext/params.h"
#include "ext/gui.h"
#include "ext/timer-support.h"
#include "ext/thread-check.h"
#include "ext/log.h"
#include "ext/posix-fd-support.h"
