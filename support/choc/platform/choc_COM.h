// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: reference-counted interfaces. The facility lives in
// choc/com/choc_COM.h; this header only forwards to it.

#pragma once

#include "../com/choc_COM.h"
