#pragma once
// The shared helpers of the utils namespace, one header per area.
#include "common/utils/cmdline.h"
#include "common/utils/codec.h"
#include "common/utils/folders.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
