#!/bin/sh
# Runs one GUI test on an X server of its own, so its windows and screenshots never meet
# those of another test. The start number spreads parallel runs over free displays.
exec xvfb-run -a -n $(( $$ % 400 + 100 )) -s "-screen 0 1600x1200x24" "$@"
