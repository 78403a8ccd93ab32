#include "rsync/stream.h"
