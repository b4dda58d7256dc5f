#include "trax.h"
