// Temporary definitions of the panels' members so that caddis links before
// the card panel (card/) and the PC port panel (serialport/) land. Each panel
// deletes its part of this file as its own definitions arrive.
#include "CaddisDlg.h"

