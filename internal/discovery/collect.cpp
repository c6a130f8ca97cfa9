#include "discovery/collect.h"
