#pragma once

// Layers in place of the operating-system facilities the app needs. Each
// facility is one interface with a Linux implementation and a virtual one
// for tests and demos. The virtual phone and its USB bus are a room of their
// own, Sources/VirtualPhone, above Ferrolan.
