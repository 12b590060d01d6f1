#pragma once

// Registers the bundled Liberation Sans and sets it in wherever the forms and style sheets ask
// for Arial or "Segoe UI", neither of which a Debian desktop has: without it those texts fall
// back to a wider face and are cut. Needs the font resources registered first.
void registerFormSansFont();
