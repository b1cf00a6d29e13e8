#include "EventBuilder.h"
