#include "rsync/socket_io.h"
