#include <ksim/kapi.h>
