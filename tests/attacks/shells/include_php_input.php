<?php
// The request body is the code: include of php://input.
include 'php://input';
echo "END\n";
