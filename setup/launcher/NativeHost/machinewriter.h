// Proof that the process is the machine writer: LocalSystem in session 0, not impersonating.
// Every operation that writes or stops the product's machine services and files runs it first.
#pragma once

namespace QuenfoldMachineWriter {
void requireCurrent();
}
