#include "qvAPI.h"
