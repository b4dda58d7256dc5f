#include "cvutils.h"
