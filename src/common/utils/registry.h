#pragma once
// utils: registry helpers.
