#include "internal/authenticode/authenticode.h"
