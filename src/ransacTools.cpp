#include "ransacTools.h"
