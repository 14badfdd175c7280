#pragma once

// Layers in place of the operating-system facilities the app needs. Each
// facility is one interface with a Linux implementation and a virtual one
// (Virtual/) for tests and demos.
