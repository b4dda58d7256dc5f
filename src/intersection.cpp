#include "intersection.h"
