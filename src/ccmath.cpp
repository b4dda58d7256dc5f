#include "ccmath.h"
