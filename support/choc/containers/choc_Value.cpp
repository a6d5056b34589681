// Compiles every header of the value, JSON, text and COM facilities once, so
// that the library build catches a header that does not stand on its own.
#include "choc_Value.h"
#include "choc_SmallVector.h"
#include "choc_Span.h"
#include "choc_Sorting.h"
#include "../text/choc_UTF8.h"
#include "../text/choc_FloatToString.h"
#include "../text/choc_StringUtilities.h"
#include "../text/choc_JSON.h"
#include "../com/choc_COM.h"
#include "../platform/choc_COM.h"
