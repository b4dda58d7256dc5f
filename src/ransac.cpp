#include "ransac.h"
