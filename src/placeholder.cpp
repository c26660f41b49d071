namespace dht { int placeholder_unit = 0; }
