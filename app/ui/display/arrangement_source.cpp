#include "app/ui/display/arrangement_source.h"
