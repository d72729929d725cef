// The texts moved to cli/messages.h; this name stays until every stage that
// still includes it takes its failures back as statuses.
#pragma once

#include "cli/messages.h"
