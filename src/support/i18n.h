// Every message meant for the user goes through the "drav" catalogue.
#pragma once

#include <libintl.h>

#define _(text) dgettext("drav", text)
#define N_(text) text
