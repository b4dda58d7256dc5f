#include "corrs.h"
