#pragma once

#include <QString>

// True for a well-formed http or https address with a host. Addresses from outside (the vendor service) are
// opened only when this holds.
bool isWebAddress(const QString &text);
