# Drops from a Pd log the boxes of snake~ that did not create, and nothing
# else: Pd 0.53 and older have no snake~, so the help patch's multichannel
# example (a subpatch that says so) does not create there.
#   awk -f tests/pd/without-snake.awk pd.log
/: snake~ / { skip = 1; next }
skip && /couldn.t create/ { skip = 0; next }
{ skip = 0; print }
