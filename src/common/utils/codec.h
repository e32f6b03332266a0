#pragma once
// utils: codec helpers.
