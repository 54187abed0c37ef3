// Placeholder until the bound methods land.
#include "app/app.h"
