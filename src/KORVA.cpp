#include "KORVA.h"
