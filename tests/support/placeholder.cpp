// Shared test support lives in this folder.
