#include "core/utils/change_notifier.h"
