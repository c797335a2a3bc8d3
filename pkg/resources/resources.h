// Every resource shape of the item actions, their typed re-encoding and the
// value types they use. See decode.h for the decoding and encoding rules.
#pragma once

#include "pkg/resources/app.h"
#include "pkg/resources/backup.h"
#include "pkg/resources/config_map.h"
#include "pkg/resources/decode.h"
#include "pkg/resources/duration.h"
#include "pkg/resources/namespace.h"
#include "pkg/resources/object_meta.h"
#include "pkg/resources/package_install.h"
#include "pkg/resources/quantity.h"
#include "pkg/resources/time.h"
#include "pkg/resources/volume_snapshot.h"
