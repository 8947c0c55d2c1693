#include "zorvadb/python/verified.h"
