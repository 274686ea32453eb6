#include "bucket/bucket_list.h"
