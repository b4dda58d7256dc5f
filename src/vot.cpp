#include "vot.h"
