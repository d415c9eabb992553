#pragma once

// The platform's text streams, strings, containers and reference counting.
#include "tessil/base/ref_base.h"
#include "tessil/base/string16.h"
#include "tessil/base/string8.h"
#include "tessil/base/text_output.h"
#include "tessil/base/vector.h"
